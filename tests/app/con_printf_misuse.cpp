// Compiled only by the test that expects it not to compile: a number where the format
// asks for a string, and a missing argument.
#include "ConsoleHelper.h"

void ShowSomething(int value)
{
    CON_Printf(2, 1, "name: %s", value);
    CON_Printf(2, 2, "%i of %i", value);
}
