// maravels-operator: the operator's process. See main/startup.h.
#include "main/startup.h"

int main(int argc, char** argv) { return mv::main::Run(argc, argv); }
