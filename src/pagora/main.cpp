/*
 * Passes the command line to pagora_main and exits with its result.
 */
#include "pagora/pagora.hpp"

int main(int argc, char **argv) { return pagora_main(argc, argv); }
