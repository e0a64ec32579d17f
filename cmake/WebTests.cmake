# The browser tests of the web UI (tests/web): node's test runner drives
# Debian's chromium through playwright-core against the real executable,
# which each test file starts on a free loopback port with a database and a
# managed root of its own. Screenshots of every page land in the build tree,
# and so do Chromium's profiles and the consoles' folders (web-work). Pages
# that show Docker talk to the fake-docker test program (TOLVANE_FAKE_DOCKER).
#   ctest --test-dir build/dev -L web --output-on-failure
add_test(NAME web_ui COMMAND node ${PROJECT_SOURCE_DIR}/tests/web/run.mjs)
set_tests_properties(web_ui PROPERTIES
  LABELS web
  ENVIRONMENT "TOLVANE_EXECUTABLE=$<TARGET_FILE:tolvane>;TOLVANE_FAKE_DOCKER=$<TARGET_FILE:fake-docker>;TOLVANE_WEB_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/web-screenshots;TOLVANE_WEB_WORK_DIR=${CMAKE_BINARY_DIR}/web-work"
  # Several consoles, a browser and git clones: generous on a busy 2-core
  # machine, and alone, so the other suites do not starve the browser.
  TIMEOUT 900
  RUN_SERIAL TRUE)
