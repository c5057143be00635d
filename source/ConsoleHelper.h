// Text placed at fixed cells of the platform's text console, through standard output
// and the console's cursor-position and clear sequences.
#ifndef CONSOLE_HELPER_H
#define CONSOLE_HELPER_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "korvel.h"

// The text goes out through "%s", so a percent sign in it is printed, never read as a
// format. The format is bounded by the buffer: a longer text is cut to its first 254
// characters rather than written past it. The compiler checks the arguments against the
// format.
inline void CON_Printf(const int x, const int y, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

inline void CON_Printf(const int x, const int y, const char *fmt, ...)
{
    char tmpbuf[255];
    va_list args;

    va_start(args, fmt);
    vsnprintf(tmpbuf, sizeof(tmpbuf), fmt, args);
    va_end(args);

    printf("\x1b[%d;%dH%s", y, x, tmpbuf);
}

inline void CON_Clear()
{
    printf("\x1b[2J");
}

// Writes columns - 1 spaces from column 0, so the cursor never wraps out of the row.
// A console that reports no columns (none set up yet) gets nothing; a wider one than
// the row text holds gets as much as the text holds.
inline void CON_BlankRow(const int y)
{
    char blank[255];
    int columns = 0;
    int rows = 0;

    CON_GetMetrics(&columns, &rows);
    if (columns <= 0)
        return;
    if (columns > (int)sizeof(blank))
        columns = (int)sizeof(blank);

    memset(blank, ' ', (size_t)columns);
    blank[columns - 1] = '\0';
    CON_Printf(0, y, "%s", blank);
}

#endif // CONSOLE_HELPER_H
