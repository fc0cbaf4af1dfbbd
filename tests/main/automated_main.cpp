// The test build of the desktop program: velk with WebDriver automation,
// switched on by "--automation" (WebKitWebDriver passes it).
#include <cstring>

#include "lib/run.hpp"
#include "shell/automation.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) velk_lib::shell::enable_automation();
  velk_lib::run();
}
