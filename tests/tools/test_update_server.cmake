# test_update_server starts the update-server program and loads the test provider library.
find_package(tinyxml2 REQUIRED)
find_package(nlohmann_json REQUIRED)
target_link_libraries(${vks_tool_test} PRIVATE tinyxml2::tinyxml2 nlohmann_json::nlohmann_json
                      ${CMAKE_DL_LIBS})
if(TARGET update-server)
  add_dependencies(${vks_tool_test} update-server SrvAuthProvider)
endif()
