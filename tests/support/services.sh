# Starts and stops the servers that tests talk to. Sourced by scripts/test.
# Each service exports what tests need to find it (see the variables below).

start_test_services() {
  :
}

stop_test_services() {
  :
}
