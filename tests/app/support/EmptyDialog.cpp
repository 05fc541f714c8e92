// The yardstick for start-up: an empty dialog of the toolkit, with the program's title and
// style and nothing else, shown as the program shows its own.
#include <wx/app.h>
#include <wx/dialog.h>

class CEmptyDialogApp : public wxApp
{
public:
    bool OnInit() override
    {
        auto* dialog = new wxDialog(nullptr, wxID_ANY, "Vorla Ostrel 3 OS Update", wxDefaultPosition,
                                    wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog");
        dialog->Show(true);
        return true;
    }
};

wxIMPLEMENT_APP(CEmptyDialogApp);
