// version.h - the program's version text.
#pragma once

extern const char Version[];
