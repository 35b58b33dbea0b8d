// fontconfig keeps a cache for the process's life that the leak checker reports at exit; any
// test that draws text with Qt meets it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
