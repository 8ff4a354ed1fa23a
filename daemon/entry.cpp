// The process entry point: the command line goes to the daemon host whole.
#include "daemon/main.h"

int main(int argc, char** argv) {
  kivStringArray args;
  args.SetFromArgVec(argc, argv);
  return kivDaemonProcess("kovad", create_func, args, 0);
}
