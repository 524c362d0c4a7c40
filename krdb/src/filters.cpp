/*
 * Lists, adds and deletes packet filters for the command line. A new filter passes
 * newFilterIsValid before it is built and handed to addFilter; a deletion first looks the filter
 * up and then asks for confirmation. FilterList objects hold the filters that an action reads or
 * builds, so the early returns need no cleanup of their own. Problems are printed where they are
 * found, and the action then returns 0.
 */
#include "krdb/src/filters.h"

#include "shared/src/clientFilter.h"
#include "shared/src/common.h"
#include "shared/src/filter.h"
#include "shared/src/log.h"
#include "shared/src/textEscape.h"

// Messages that end a run are followed by a line end of their own.
static void endLine() { printOut(COLOUR_UNCHANGED, "\n"); }

int answeredYes() {
  // Only the first character counts: "yes" is accepted like "y", while an answer that starts with
  // a blank is a no.
  int c = getchar();
  return c == 'y' || c == 'Y';
}

int showFilters(FILE*, int, char**) {
  FilterList filters(readFilters());
  int dw = getMaxFilterDescWidth(filters.get());
  int nw = getMaxFilterNameWidth(filters.get());
  // "Description" has 11 characters and "Name" has 4, so the columns are never narrower than their
  // headings and the dashes under them.
  if (dw < 11) dw = 11;
  if (nw < 4) nw = 4;
  printOut(COLOUR_BRIGHT_WHITE, "%-*s  %-*s  Filter\n", dw, "Description", nw, "Name");
  printOut(COLOUR_BRIGHT_WHITE, "%-*s  %-*s  ------\n", dw, "-----------", nw, "----");
  // An empty list is a null pointer: the note is printed, the loop below does not run, and the
  // action still succeeds.
  if (!filters) printOut(COLOUR_NORMAL, "No filters have been defined\n");
  for (const Filter* f = filters.get(); f; f = f->next) {
    // Stored texts go through visibleText before they reach the terminal, and nullText comes first
    // because a field may be null.
    printOut(COLOUR_BRIGHT_WHITE, "%-*s  ", dw, visibleText(nullText(f->desc)).c_str());
    printOut(COLOUR_NORMAL, "%-*s  %s\n", nw, visibleText(nullText(f->name)).c_str(),
             visibleText(nullText(f->expr)).c_str());
  }
  return 1;
}

// Every check reports its own message, so one run tells the user all that is wrong; the
// description is checked even after a bad name.
static int newFilterIsValid(const char* name, const char* desc, const char* expr) {
  int ok = 1;
  if (!filterNameIsValid(name)) {
    printOut(
        COLOUR_BRIGHT_RED,
        "Error - the specified filter name '%s' is not valid - please pick a name using only letters and numbers, between 1 and %d characters in length.",
        name, FILTER_NAME_MAX_LEN);
    endLine();
    ok = 0;
  } else {
    // Looked up only for a name that is valid in itself, so a name gets one message, not two.
    FilterList existing(getFilter(name, nullptr));
    if (existing) {
      printOut(COLOUR_BRIGHT_RED,
               "Error - a filter named '%s' already exists, please pick another name.", name);
      endLine();
      ok = 0;
    }
  }
  // An empty description skips this test and is left to filterDescIsValid below.
  if (desc && *desc && !textIsFit(desc)) {
    // Not echoed: the text could hold what a terminal acts on.
    printOut(
        COLOUR_BRIGHT_RED,
        "Error - the specified filter description is not valid - it must be UTF-8 text without control characters.");
    endLine();
    ok = 0;
  } else if (!filterDescIsValid(desc)) {
    printOut(
        COLOUR_BRIGHT_RED,
        "Error - the specified filter description '%s' is not valid - please enter a value between 1 and %d characters in length.",
        desc, FILTER_DESC_MAX_LEN);
    endLine();
    ok = 0;
  }
  // The expression is compiled only when the name and the description have both passed.
  if (ok && !filterExprIsValid(expr)) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - unable to compile the filter expression '%s' - please check your syntax.",
             expr);
    endLine();
    ok = 0;
  }
  return ok;
}

int addNewFilter(FILE*, int argc, char** argv) {
  if (argc != 3) {
    printOut(
        COLOUR_BRIGHT_RED,
        "Error - expected exactly 3 arguments, the name of the new filter, a textual description, and the filter expression itself (see krdb help for examples).");
    endLine();
    return 0;
  }
  const char* name = argv[0];
  const char* desc = argv[1];
  const char* expr = argv[2];
  if (!newFilterIsValid(name, desc, expr)) return 0;
  // Built with 0 in the first place; the id of the stored filter is what addFilter returns.
  FilterList filter(allocFilter(0, desc, name, expr, nullptr));
  int id = addFilter(filter.get());
  // addFilter has two failing results: -1 when the number of filters is at its limit, which the
  // user can change, and 0 when the filter could not be stored. Anything else is taken as success.
  if (id == -1) {
    printOut(
        COLOUR_BRIGHT_RED,
        "Error - this computer already has %d filters, the most that cap.max_filters allows - remove a filter or raise cap.max_filters first.",
        getMaxFilters());
    endLine();
    return 0;
  }
  if (id == 0) {
    printOut(COLOUR_BRIGHT_RED, "Error - failed to add new filter into the database.");
    endLine();
    return 0;
  }
  printOut(COLOUR_UNCHANGED,
           "New filter added ok. A running capture counts it within two seconds.");
  endLine();
  return 1;
}

// Takes exactly one name, checks that the filter exists and only then asks, so nobody confirms a
// deletion that cannot happen. A declined question returns 0 like a failure, which makes the exit
// status of the run 1.
int rmFilter(FILE*, int argc, char** argv) {
  if (argc == 0) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - you must enter the NAME of the filter that you wish to delete.");
    endLine();
    return 0;
  }
  // A shell splits an unquoted name with spaces into several arguments, hence the hint about
  // quotes.
  if (argc > 1) {
    printOut(COLOUR_BRIGHT_RED,
             "Error - you must enter the NAME of just one filter that you wish to delete. ");
    printOut(COLOUR_BRIGHT_RED, "If the name contains spaces, it must be enclosed in quotes.");
    endLine();
    return 0;
  }
  const char* name = argv[0];
  FilterList existing(getFilter(name, nullptr));
  // The record of counted time is kept as a filter that showfilters does not list.
  if (!existing || isSeenFilter(existing.get())) {
    printOut(COLOUR_BRIGHT_RED, "Error - no filter named '%s' has been defined.", name);
    endLine();
    return 0;
  }
  printOut(COLOUR_UNCHANGED,
           "This action will permanently delete ALL data captured using this filter.\n");
  printOut(COLOUR_UNCHANGED, "Are you sure you want to proceed? (Enter Y/N): ");
  if (!answeredYes()) {
    printOut(COLOUR_UNCHANGED, "Action aborted, no data deleted.");
    endLine();
    return 0;
  }
  // Deletes by name, not through the filter read above, which served only for the checks.
  if (!removeFilter(name, nullptr)) {
    printOut(COLOUR_BRIGHT_RED, "Error - failed to delete the filter '%s'", name);
    endLine();
    return 0;
  }
  printOut(COLOUR_UNCHANGED, "The filter '%s' has been deleted.", name);
  endLine();
  return 1;
}
