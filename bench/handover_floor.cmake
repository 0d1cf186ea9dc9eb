# The floor that bench/handover_bench.py compares a later start with: the client's
# shared libraries, loaded and nothing done. Built only with -DBKF_BENCH=ON.
add_executable(handover_floor ${CMAKE_CURRENT_LIST_DIR}/handover_floor.cpp)
get_target_property(BKF_CLIENT_LIBRARIES tidewell LINK_LIBRARIES)
target_link_libraries(handover_floor PRIVATE ${BKF_CLIENT_LIBRARIES})
# Every library the client links is loaded, referenced or not, as it is for the client.
target_link_options(handover_floor PRIVATE -Wl,--no-as-needed)
