// ostrel3-update: the dialog on real instruments.
#include "app/ImageTransferApp.h"

wxIMPLEMENT_APP(CImageTransferApp);
