// A program that says a few of the texts as the terminal program would, in the language the
// environment asks for: the tests run it with LANG, LC_ALL and LANGUAGE set in turn.
#include "i18n/Gettext.h"
#include "i18n/Translate.h"
#include "update/FailureAdvice.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    I18n::UseGettext(argv[1]);
    std::printf("%s\n%s\n", _("Update completed successfully."), FailurePrefix().c_str());
    return 0;
}
