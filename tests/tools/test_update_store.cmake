# test_update_store links the server's protocol library and reads packets with zlib.
find_package(ZLIB REQUIRED)
if(TARGET vks_update_server)
  target_link_libraries(${vks_tool_test} PRIVATE vks_update_server ZLIB::ZLIB)
endif()
