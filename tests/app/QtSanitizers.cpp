// Sanitizer settings of the test programs that draw with Qt.
//
// Memory that fontconfig keeps for its caches and D-Bus for the toolkit's session connection
// until exit; none of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
