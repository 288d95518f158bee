#pragma once
// The tables and columns the command classes are declared to use, checked
// against the database once its metadata is loaded.

namespace velmar {

// Registers the built-in list into GValidator; does nothing without it.
void RegisterAllDeclarations();

}  // namespace velmar
