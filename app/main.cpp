// tavolet-desktop: takes no arguments.
#include "app/desktop.hpp"

int main() { return tavolet::desktop::run(); }
