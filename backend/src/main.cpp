// The process entry.
#include "shell/startup.h"

int main(int argc, char** argv) { return shell::run_main(argc, argv); }
