# Every third-party library comes from Debian's packages (scripts/setup.sh).
# Their headers are system includes so our warning flags stay about our code.

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

if(VELK_BUILD_DESKTOP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
endif()

if(VELK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Fake servers in tests only. Debian ships it compiled, with TLS support on:
  # link PkgConfig::HTTPLIB, never include httplib.h without it.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Asio: coroutines, no deprecated interfaces, standalone of Boost.System's
# compiled part.
add_library(velk_asio INTERFACE)
target_link_libraries(velk_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(velk_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_HAS_STD_COROUTINE)
