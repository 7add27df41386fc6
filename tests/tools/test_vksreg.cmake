# test_vksreg runs the vksreg program and reads what it wrote through the library.
target_link_libraries(${vks_tool_test} PRIVATE vks_base)
if(TARGET vksreg)
  add_dependencies(${vks_tool_test} vksreg)
endif()
