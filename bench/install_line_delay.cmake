# The delay from a line printed by the install script on a real sshd (test fixture) to
# run_install's line callback; built with -DBKF_BENCH=ON, run as root (it creates a test
# user and namespaces like the integration tests).
add_executable(install_line_delay ${CMAKE_CURRENT_LIST_DIR}/install_line_delay.cpp)
target_link_libraries(install_line_delay PRIVATE tidewell_installer bkf_test_support)
