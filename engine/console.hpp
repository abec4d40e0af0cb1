// Where the human text goes: the banner, the program's messages and
// diagnostics, and the text printers. Standard output by default; standard
// error when standard output carries machine-readable lines (JSON) alone.
#pragma once

#include <cstdio>

// The stream human text is written to.
FILE* console_stream();
// Chosen once at start-up, before anything is printed.
void set_console_stream(FILE* stream);

[[gnu::format(printf, 1, 2)]] int console_printf(const char* format, ...);
int console_puts(const char* text); // no line end added, like fputs
