// Entry of the desktop program velk: everything happens in velk_lib::run.
#include "lib/run.hpp"

int main() { velk_lib::run(); }
