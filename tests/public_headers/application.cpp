// An application built against the kit's public include path: the public headers compile on
// their own and together.
#include "NUV_Interface.h"
#include "ZEM_CameraInterface.h"

int main() { return 0; }
