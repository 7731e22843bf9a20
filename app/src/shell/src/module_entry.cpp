// The desktop module's one exported entry, called by the executable after a run that was no hook run.
#include "shell/desktop.hpp"

extern "C" __attribute__((visibility("default"))) int drovane_desktop_main(int argc, char** argv) {
  try {
    return tollerwick_drovane::desktop_main(argc, argv);
  } catch (...) {
    return tollerwick_drovane::STATUS_START_FAILED;
  }
}
