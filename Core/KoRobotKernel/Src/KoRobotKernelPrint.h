#pragma once

// printf-style formatting into szBuffer, at most nSize bytes with the
// terminator; a text that does not fit leaves the empty string. A null
// buffer or a size of 0 writes nothing at all.
void _kosprintf(char* szBuffer, unsigned int nSize, const char* szFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
