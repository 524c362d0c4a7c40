# The in-kernel counter: filter texts compiled by libpcap, translated to eBPF and run by a packet
# socket per adapter; included by capture/CMakeLists.txt.
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET GLOBAL libbpf)
add_library(kavrin_bpf STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/bpfCompile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bpfTranslate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bpfCounter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/appCounter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/hostCounter.cpp)
target_include_directories(kavrin_bpf PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kavrin_bpf PUBLIC kavrin_shared PkgConfig::PCAP PkgConfig::LIBBPF)
