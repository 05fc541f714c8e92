/*
 * Reaches GTK and ATK through functions looked up by name at run time, so a missing one costs a
 * single effect and not the program's start. Each function's pointer is kept in a static at its
 * point of use, and the callers test it before every use. The gauge's colours go in as a style
 * sheet on the widget itself; names, roles and announcements go through the widget's accessible
 * object. ProgramIcon needs none of this and decodes the embedded picture.
 */
#include "app/NativeLook.h"

#include "platform/Trace.h"
#include "resources/ui/UiResources.h"

#include <dlfcn.h>
#include <wx/bitmap.h>
#include <wx/window.h>

namespace NativeLook
{
namespace
{
// Priority of a style provider above the theme's and the user's own style sheets.
constexpr unsigned kAboveTheme = 800;

// Searches the libraries already in the process and loads none. Fn must match the C function's
// real signature, since nothing checks the cast. Callers store the result in a static, so a
// missing function is looked up and traced once at each place, and its null is kept as well.
template <typename Fn> Fn Lookup(const char* name)
{
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    if (fn == nullptr)
        Platform::Trace("toolkit call %s not available", name);
    return fn;
}

// The control's accessible object (GTK creates it on first use), or null.
void* Accessible(wxWindow& window)
{
    using GetAccessible = void* (*)(void*);
    static const auto get = Lookup<GetAccessible>("gtk_widget_get_accessible");
    void* widget = window.GetHandle();
    return get && widget ? get(widget) : nullptr;
}

// Gives the #RRGGBB form that a style sheet understands: (24, 40, 30) becomes #18281E.
wxString HexColour(const wxColour& colour)
{
    return colour.GetAsString(wxC2S_HTML_SYNTAX);
}
}

wxIcon ProgramIcon()
{
    const auto picture = UiResources::Icon();
    const wxBitmap bitmap = wxBitmap::NewFromPNGData(picture.data(), picture.size());
    wxIcon icon;
    // A picture that cannot be decoded leaves the icon empty, so the caller gets one that is not
    // IsOk().
    if (bitmap.IsOk())
        icon.CopyFromBitmap(bitmap);
    return icon;
}

void PaintGauge(wxWindow& gauge, const wxColour& fill, const wxColour& trough)
{
    using NewProvider = void* (*)();
    using LoadData = int (*)(void*, const char*, long, void**);
    using GetContext = void* (*)(void*);
    using AddProvider = void (*)(void*, void*, unsigned);
    using Unref = void (*)(void*);
    static const auto newProvider = Lookup<NewProvider>("gtk_css_provider_new");
    static const auto load = Lookup<LoadData>("gtk_css_provider_load_from_data");
    static const auto context = Lookup<GetContext>("gtk_widget_get_style_context");
    static const auto add = Lookup<AddProvider>("gtk_style_context_add_provider");
    static const auto unref = Lookup<Unref>("g_object_unref");
    void* widget = gauge.GetHandle();
    // All five are required before anything is created: without g_object_unref, for one, the
    // provider could not be released again.
    if (!newProvider || !load || !context || !add || !unref || widget == nullptr)
        return;
    // Flat colours only: a theme's gradients, shadows, transparency or a thin trough would
    // change the contrast between bar and trough. The trough's edge is drawn in the bar's
    // colour, so that an empty gauge can be seen on a panel of the trough's colour.
    const wxString css = wxString::Format(
        "progressbar trough, progressbar progress {"
        " background-image: none; box-shadow: none; border-radius: 0; opacity: 1;"
        " min-height: 0; min-width: 0; }"
        "progressbar trough { background-color: %s; border: 1px solid %s; }"
        "progressbar progress { background-color: %s; border: none; }"
        "progressbar.horizontal trough, progressbar.horizontal progress { min-height: 6px; }",
        HexColour(trough), HexColour(fill), HexColour(fill));
    void* provider = newProvider();
    // The length -1 says that the text ends at its null byte. The converted text is a temporary
    // that lives until the call returns.
    if (load(provider, css.utf8_str().data(), -1, nullptr))
        add(context(widget), provider, kAboveTheme);
    else
        Platform::Trace("the gauge's style sheet was refused");
    // Gives up the reference that creation handed out. The style context holds its own, so an
    // added provider stays in force, and a refused one is freed here.
    unref(provider);
}

void SetAccessibleName(wxWindow& window, const wxString& name)
{
    using SetName = void (*)(void*, const char*);
    static const auto set = Lookup<SetName>("atk_object_set_name");
    if (void* accessible = Accessible(window); accessible && set)
        set(accessible, name.utf8_str().data());
}

wxString GetAccessibleName(wxWindow& window)
{
    using GetName = const char* (*)(void*);
    static const auto get = Lookup<GetName>("atk_object_get_name");
    void* accessible = Accessible(window);
    const char* name = accessible && get ? get(accessible) : nullptr;
    // Copies the text, which belongs to the accessible object; no object, function or name gives
    // an empty string.
    return name ? wxString::FromUTF8(name) : wxString();
}

void SetAccessibleRole(wxWindow& window, const char* role)
{
    using ForName = int (*)(const char*);
    using SetRole = void (*)(void*, int);
    static const auto forName = Lookup<ForName>("atk_role_for_name");
    static const auto set = Lookup<SetRole>("atk_object_set_role");
    void* accessible = Accessible(window);
    if (accessible == nullptr || !forName || !set)
        return;
    // The number is asked for by name, as no ATK header with the role constants is included here.
    const int value = forName(role);
    if (value != 0)  // ATK_ROLE_INVALID: a name this library does not know
        set(accessible, value);
}

wxString GetAccessibleRole(wxWindow& window)
{
    using GetRole = int (*)(void*);
    using RoleName = const char* (*)(int);
    static const auto get = Lookup<GetRole>("atk_object_get_role");
    static const auto name = Lookup<RoleName>("atk_role_get_name");
    void* accessible = Accessible(window);
    // Goes from the object to its role number and from there to the name, the reverse of
    // SetAccessibleRole.
    const char* text = accessible && get && name ? name(get(accessible)) : nullptr;
    return text ? wxString::FromUTF8(text) : wxString();
}

void Announce(wxWindow& window)
{
    using StateForName = int (*)(const char*);
    using NotifyState = void (*)(void*, int, int);
    static const auto forName = Lookup<StateForName>("atk_state_type_for_name");
    static const auto notify = Lookup<NotifyState>("atk_object_notify_state_change");
    void* accessible = Accessible(window);
    if (accessible == nullptr || !forName || !notify)
        return;
    // Looked up by name like the roles; 0 is the invalid state, and then nothing is sent.
    const int showing = forName("showing");
    if (showing != 0)
        notify(accessible, showing, 1);
}

bool IsFocusInWindow(wxWindow& window)
{
    using IsFocus = int (*)(void*);
    static const auto isFocus = Lookup<IsFocus>("gtk_widget_is_focus");
    void* widget = window.GetHandle();
    // Asks for the focus widget within its own top-level window, which is why an inactive window
    // still counts. False when the function or the widget is missing.
    return isFocus && widget && isFocus(widget) != 0;
}
}
