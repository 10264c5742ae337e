// What the leak checker of the sanitizer build leaves alone. Fontconfig keeps its configuration
// and font patterns for the life of the process (Xft, and Pango under GTK, match fonts through
// it), and the wall keeps its fonts to the end.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libXft.so\n"; }
