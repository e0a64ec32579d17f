#include "server/main.h"

namespace tolvane {

int runMain(int, char**) { return 0; }

}  // namespace tolvane
