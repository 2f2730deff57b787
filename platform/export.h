#pragma once
// Marks a function as exported by name from a shared library. Everything else is
// built with hidden visibility.
#define KOVAX_EXPORT __attribute__((visibility("default")))
