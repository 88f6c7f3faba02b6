# Everything here comes from Debian packages installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(TAVIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio as we use it: C++20 coroutines, no deprecated names, header-only.
add_library(tavix_asio INTERFACE)
target_link_libraries(tavix_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tavix_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_BEAST_USE_STD_STRING_VIEW)

# The WebRTC engine (libtgowt-dev) is required: without it the rtc layers and
# their suites would drop out of the build silently and a test run would look
# green while testing far less.
find_package(tg_owt REQUIRED)

# Every target that sees the engine's headers goes through this one: the
# archive was built with debug checks on (DCHECK_ALWAYS_ON) and for POSIX.
add_library(tavix_webrtc INTERFACE)
target_link_libraries(tavix_webrtc INTERFACE tg_owt::tg_owt)
target_compile_definitions(tavix_webrtc INTERFACE DCHECK_ALWAYS_ON WEBRTC_POSIX WEBRTC_LINUX)
# The engine's headers are not ours to keep warning-free.
get_target_property(tavix_webrtc_includes tg_owt::tg_owt INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(tavix_webrtc SYSTEM INTERFACE ${tavix_webrtc_includes})
