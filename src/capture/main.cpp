#include "capture/capture_run.h"
#include "settings/command_line.h"

int main(int argc, char* argv[]) {
  stillo::set_own_name(STILLO_OWN_NAME);
  return stillo::capture_main(argc, argv);
}
