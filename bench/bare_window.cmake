# The bare Qt WebEngine window that bench/client_bench.mjs compares the client with;
# built only with -DBKF_BENCH=ON.
find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets)
add_executable(bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
target_link_libraries(bare_window PRIVATE tidewell_core Qt6::Widgets Qt6::WebEngineWidgets)
target_compile_definitions(bare_window PRIVATE QT_NO_KEYWORDS)
