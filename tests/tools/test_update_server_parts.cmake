# test_update_server_parts links the server's protocol library directly.
if(TARGET vks_update_server)
  target_link_libraries(${vks_tool_test} PRIVATE vks_update_server)
endif()
