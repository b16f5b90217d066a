#pragma once

// The words the program itself puts on screen outside the page: its dialogs. One entry per page
// language; the page names its language with each dialog call.

#include <string_view>

namespace morvel::app {

struct DialogWords {
  std::string_view notice;       // the information dialog's title
  std::string_view confirm;      // the question dialog's title
  std::string_view proceed;      // the question's first button, answering yes
  std::string_view cancel;       // its second
  std::string_view openTitle;    // choosing the contact file
  std::string_view saveTitle;    // choosing where the results go
  std::string_view csvFiles;     // the results' file filter's name
  std::string_view contactLists; // the contact file's filter: CSV and spreadsheets
};

// "zh" gives the Chinese words; any other language the English ones.
const DialogWords& dialogWords(std::string_view lang);

} // namespace morvel::app
