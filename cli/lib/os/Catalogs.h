// The program's catalogs, in the user's language: GNU gettext on Linux (the language from
// LC_ALL, LC_MESSAGES, LANG and LANGUAGE), wxWidgets' translations on Windows (the user's
// language for programs). Called once, before anything is said.
#pragma once

namespace Cli::Os
{
void UseCatalogs();
}
