// WebView2.h includes the system header by its Windows SDK spelling; mingw-w64 ships it
// in lower case, and the file system here tells the two apart.
#pragma once
#include <eventtoken.h>
