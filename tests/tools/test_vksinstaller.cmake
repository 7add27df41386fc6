# test_vksinstaller runs the vksinstaller program against a recording stand-in for dpkg.
if(TARGET vksinstaller)
  add_dependencies(${vks_tool_test} vksinstaller)
endif()
