/*
 * Returns the long help as one fixed text, with the configured Forgejo host put into the `--repo`
 * example on each call.
 */
#include "codesearch/search_help.h"

#include <fmt/format.h>

#include "shell/defaults.h"

namespace orvak::codesearch {

std::string searchLongHelp() {
    // The raw string is also a format string, which limits what may be added to it. Its single {}
    // takes the host; a literal brace, for instance in a regular expression example, must be
    // doubled. A closing parenthesis directly followed by a double quote would end the raw string
    // early, so the text must avoid that pair.
    return fmt::format(
        R"(Search code across repositories indexed by Sourcebot (Zoekt).

Token is read from SOURCEBOT_TOKEN or ~/.config/orvak/sourcebot-token.

QUERY SYNTAX (Zoekt)

  Literal text search (case-insensitive by default):
    matrixSendMessage
    "exact phrase here"                 (quoted for exact phrase)

  Case-sensitive search:
    case:yes MyExactSymbol

  Regular expressions (RE2 syntax):
    foo.*bar
    case:yes ^func [A-Z]

  Restrict by file path:
    f:\.go$ matrixSend                  (regex on file path)
    f:tools/ostrel

  Restrict by language:
    lang:go func main
    lang:python import torch
    lang:typescript React.useState

  Symbol/identifier search (indexed definitions):
    sym:matrixSendMessage               (exact symbol name)
    sym:Matrix                          (prefix match)

  Restrict by repository (can also use --repo flag):
    repo:orvak-mirror matrixSend

  Boolean operators:
    foo AND bar
    foo OR bar
    foo -bar                            (exclude bar)
    -(lang:markdown) TODO               (excludes all Markdown files)

  Combined examples:
    lang:go f:ostrel matrixSend
    case:yes sym:matrixSyncClient
    lang:go "context.Context" f:cmd/

EXAMPLES
  orvak codesearch search "func main"
  orvak codesearch search "matrixSendMessage" --repo {}/olma/orvak-mirror
  orvak codesearch search "lang:go sym:matrixSyncClient"
  orvak codesearch search "TODO" --matches 20 --files 30
  orvak codesearch search "context.Context" --context 5
  orvak codesearch search "lang:go f:ostrel/ matrixSend" --stats)",
        shell::forgejoHost());
}

}  // namespace orvak::codesearch
