# test_vksupdatectl_events tests the pure parts of vksupdatectl's event report.
target_link_libraries(${vks_tool_test} PRIVATE vks_ctl_parts)
