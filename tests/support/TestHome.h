#pragma once

// The build-tree folder of the running test program (its HOME and XDG folders lie below it).
// Each test program is linked with a generated definition, so that every other translation
// unit of the tests compiles alike and shares one precompiled header.
const char* LgTestHome();

#define LG_TEST_HOME (LgTestHome())
