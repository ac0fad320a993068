/*
 * Passes control to hm::run, whose result becomes the exit status.
 */
#include "main.hpp"

int main() { return hm::run(); }
