# The unit tests as a Windows program, run under wine64 (the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR). What needs Linux itself stays out: the real
# mail servers the tests start (aiosmtpd, Dovecot), fork, symbolic links,
# FIFOs and file modes. The Windows program is tested end to end from the
# Linux build instead (tests/e2e/WindowsBuildTest.cpp).

# GoogleTest from the sources Debian's googletest package ships.
set(KESTRO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build the tests with")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KESTRO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

list(FILTER TEST_SOURCES EXCLUDE REGEX "-posixTest\\.cpp$")
list(FILTER TEST_SOURCES EXCLUDE REGEX "/(e2e|install|smtp|pop3|tls)/")
foreach(linuxOnly
        net/TSocketTest.cpp            # scripted peers and aiosmtpd
        inbound/SendReceiptTest.cpp    # aiosmtpd
        outbound/ComposeAndSendTest.cpp
        platform/FileApiTest.cpp       # FIFOs, symbolic links, file modes
        platform/IniFileTest.cpp
        util/TextFileTest.cpp
        config/ConfigTest.cpp
        outbound/AttachmentsTest.cpp
        codec/TMimeCoderTest.cpp       # compares with the shell's tools
        inbound/MimeInboundTest.cpp    # runs the Linux build, Python's email and Dovecot
        imap/ImapClientTest.cpp        # Dovecot and scripted peers
        imap/ImapOAuthTest.cpp         # Dovecot and the token-introspection server
        fetch/FetchedIdsTest.cpp       # out with the POP3 tests, as it was; untried under Wine
        mime/HtmlToTextTest.cpp)       # compares with the rules written in Python
  list(REMOVE_ITEM TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${linuxOnly})
endforeach()
list(FILTER SUPPORT_SOURCES INCLUDE REGEX "/(FaultyFileApi|InboundNetmail|OutboundNetmail|NodeDir)\\.cpp$")

add_library(kestro_test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(kestro_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kestro_test_support PUBLIC kestro_core gtest)
target_compile_definitions(kestro_test_support PUBLIC
  KESTRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KESTRO_BUILD_DIR="${CMAKE_BINARY_DIR}")

add_executable(kestro_tests ${TEST_SOURCES})
target_link_libraries(kestro_tests PRIVATE kestro_test_support gtest_main)

# Every test process runs in one private Wine prefix, made and warmed up once
# before the first test and shut down after the last. Warm means its services
# already run: started by a piped test, they would keep ctest's pipe open.
set(KESTRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(KESTRO_WINE_ENV "WINEPREFIX=${KESTRO_WINEPREFIX}" "WINEDEBUG=-all")
add_test(NAME wine.prefix.up
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh up ${KESTRO_WINEPREFIX})
add_test(NAME wine.prefix.down
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh down ${KESTRO_WINEPREFIX})
set_tests_properties(wine.prefix.up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine.prefix.down PROPERTIES FIXTURES_CLEANUP wine)

# Single tests that cannot hold on Windows, each for a reason of the platform:
set(KESTRO_WINDOWS_SKIPPED
    # symbolic links: Wine cannot make them
    MsgIdCounterTest.NeverWritesThroughALink
    ScanMailboxesTest.ListedFilesAreResolvedBeforeTheyAreTaken
    ScanMailboxesTest.EntriesOutsideTheMailboxAreLeftAlone
    # a path longer than MAX_PATH
    ScanMailboxesTest.PathFieldsAndRecordCounts
    # names differ only in case: one file on Windows
    LoggerTest.FallsBackToKestroLogOnceWithAWarning)
list(JOIN KESTRO_WINDOWS_SKIPPED ":" skipped)

# One process per test file, each running that file's suites: Wine's start-up
# per process makes one process per test case too slow, and a discovery run
# would need the prefix before ctest has made it.
foreach(source ${TEST_SOURCES})
  file(STRINGS ${source} declarations REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
  set(suites "")
  foreach(declaration ${declarations})
    string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${declaration}")
    if(declaration MATCHES "^TEST_P")
      # A parameterised suite runs under the name of its instantiation.
      list(APPEND suites "*/${suite}.*")
    else()
      list(APPEND suites "${suite}.*")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites ":" filter)
  file(RELATIVE_PATH name ${CMAKE_CURRENT_SOURCE_DIR} ${source})
  string(REGEX REPLACE "\\.cpp$" "" name "${name}")
  string(REPLACE "/" "." name "${name}")
  add_test(NAME win.${name} COMMAND kestro_tests --gtest_filter=${filter}-${skipped})
  set_tests_properties(win.${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${KESTRO_WINE_ENV}"
                                              FIXTURES_REQUIRED wine)
endforeach()
