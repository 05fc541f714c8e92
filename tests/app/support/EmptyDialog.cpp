// The yardstick for start-up: an empty dialog of the toolkit, with the program's title and
// style and nothing else, shown as the program shows its own. With --text it shows one line of
// text as well: the least any window with words in it loads (the fonts and the text layout
// libraries), which an empty dialog never needs.
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

class CEmptyDialogApp : public wxApp
{
public:
    bool OnInit() override
    {
        auto* dialog = new wxDialog(nullptr, wxID_ANY, "Vorla Ostrel 3 OS Update", wxDefaultPosition,
                                    wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog");
        if (argc > 1 && argv[1] == "--text")
        {
            auto* sizer = new wxBoxSizer(wxVERTICAL);
            sizer->Add(new wxStaticText(dialog, wxID_ANY, "Please connect your Vorla Ostrel 3 to the USB port."), 0,
                       wxALL, 5);
            dialog->SetSizerAndFit(sizer);
        }
        dialog->Show(true);
        return true;
    }
};

wxIMPLEMENT_APP(CEmptyDialogApp);
