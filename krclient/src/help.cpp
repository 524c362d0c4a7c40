/*
 * Prints the program's version line and its help text. The help is a table of lines, each with an
 * indent level, which doHelp walks from top to bottom after printing the version, so the order of
 * the table is the order on the screen. Nothing in it is worked out from the options themselves:
 * defaults, option letters and exit statuses are written out by hand. A change to a default in one
 * of the modes, or to the statuses of the check, therefore needs the matching line changed here
 * too.
 */
#include "krclient/src/help.h"

#include "shared/src/common.h"
#include "shared/src/log.h"

void doKrClientVersion() {
  printOut(COLOUR_NORMAL, "%s v%s\n", "KavrinOS Command Line Client", KAVRIN_VERSION);
}

// One printed line. Long explanations are broken by hand into several entries of the same level,
// and a few texts begin with blanks of their own to continue the column above them. Some figures
// rest on layout elsewhere: the default bar of 57 fits 80 columns because, with abbreviated units
// in steps of 1024, the time takes 9, the number 7, a blank 1, the unit 3, "/s" 2 and the "|" 1,
// which makes 23.
struct HelpLine {
  int level;  // four spaces of indent each
  // Holds no line end, as doHelp adds one. On a console of 80 columns a text at level 3 has 68
  // left after its indent.
  const char* text;
};

// A line holding one space separates the blocks.
static const HelpLine helpLines[] = {
    {0, "Provides command-line access to the KavrinOS database"},
    {0, " "},
    {0, "Usage:"},
    {1, "krclient -h|-v|-m<mode> <mode specific options>"},
    {0, " "},
    {0, "Dump all data using '-md' or '-m dump':"},
    {1, "krclient -m dump [-u <units>] [-o <output format>]"},
    {2, "-u <units>"},
    {3, "b  bytes, the exact count (default)"},
    {3, "a  abbreviated units: kB, MB, GB..."},
    {3, "f  full units: kilobytes, megabytes, gigabytes..."},
    {2, "-o <output format>"},
    {3, "c or csv    comma-separated values, one sample a line, nothing else"},
    {3, "f or fixed  columns under a line that names them (default)"},
    {0, " "},
    {0, "Show the totals of every filter using '-ms' or '-m summary':"},
    {1, "krclient -m summary [-u <units>]"},
    {2, "-u <units>"},
    {3, "a  abbreviated units: kB, MB, GB... (default)"},
    {3, "f  full units: kilobytes, megabytes, gigabytes..."},
    {3, "b  bytes, the exact count"},
    {0, " "},
    {0, "Watch one filter live using '-mm' or '-m monitor':"},
    {1,
     "krclient -m monitor -f <filter name> [-t <display type>] [-i <seconds>] [-w <max bar width>] [-x <max bar value>] [-u <units>]"},
    {2, "-f <filter name>"},
    {3, "mandatory; the filter's name or its description, 'krdb showfilters'"},
    {3, "displays the list of filters"},
    {2, "-t <display type>"},
    {3, "r  the time and the rate of each update (default)"},
    {3, "n  numeric for scripts: the bytes counted in each update, a bare number"},
    {3, "   a line"},
    {3, "b  bar graph"},
    {2, "-i <seconds>"},
    {3, "seconds between updates (default: the cap.write_interval setting, else 1)"},
    {2, "-w <max bar width>"},
    {3, "characters in the longest bar, bar graph only (default 57, so that"},
    {3, "a line with its time and rate fits 80 columns)"},
    {2, "-x <max bar value>"},
    {3, "bytes per second that fill the longest bar, bar graph only (default:"},
    {3, "the highest rate so far, rounded up)"},
    {2, "-u <units>"},
    {3, "a  abbreviated units: kB/s, MB/s... (default)"},
    {3, "f  full units: kilobytes/s, megabytes/s..."},
    {3, "b  bytes a second, the exact count"},
    {0, " "},
    {0, "Total one filter over a range of time using '-mq' or '-m query':"},
    {1, "krclient -m query -f <filter name> -r <range> [-g <grouping>] [-u <units>]"},
    {1, "krclient -m query -a <alert name> [-g <grouping>] [-u <units>]"},
    {2, "-a <alert name>"},
    {3, "the alert's current window (from its last start until now) on its filter,"},
    {3, "in place of -r and -f"},
    {2, "-f <filter name>"},
    {3, "mandatory; the filter's name or its description, 'krdb showfilters'"},
    {3, "displays the list of filters"},
    {2, "-r <range>"},
    {3, "mandatory; one date or two joined by a hyphen, in local time, each"},
    {3, "written as yyyy, yyyymm, yyyymmdd or yyyymmddhh, for example:"},
    {4, "2009               the year 2009"},
    {4, "200804-200806      April, May and June 2008"},
    {4, "2009041507         15 April 2009 from 07:00 to 08:00"},
    {2, "-g <grouping>"},
    {3, "h  hours"},
    {3, "d  days"},
    {3, "m  months"},
    {3, "y  years"},
    {3, "t  total only (default)"},
    {2, "-u <units>"},
    {3, "a  abbreviated units: kB, MB, GB... (default)"},
    {3, "f  full units: kilobytes, megabytes, gigabytes..."},
    {3, "b  bytes, the exact count"},
    {0, " "},
    {0, "Check the alerts for cron or a monitoring system using '-mc' or '-m check':"},
    {1, "krclient -m check [-a <alert name>] [-u <units>]"},
    {2, "-a <alert name>"},
    {3, "only the alert of that name (default: every alert)"},
    {2, "-u <units>"},
    {3, "a  abbreviated units: kB, MB, GB... (default)"},
    {3, "f  full units: kilobytes, megabytes, gigabytes..."},
    {3, "b  bytes, the exact count"},
    {2, "one line per alert: OK, WARNING or CRITICAL, the percent used, the forecast"},
    {2, "for the end of its window and performance data after a '|'; the exit status is"},
    {3, "0  every alert is below its first level (krdb setconfig alert.levels)"},
    {3, "1  an alert is past a level below 100% or is forecast to reach its limit"},
    {3, "2  an alert is at or over its limit"},
    {3, "3  unknown: no readable database, no such alert, or no window to count in"},
    {0, " "},
    {0, "Units go in steps of 1000 (kB is 1000 bytes, MB 1000 kB...); after"},
    {0, "'krdb setconfig web.unit_base 1024' they go in steps of 1024 and are named"},
    {0, "KiB, MiB, GiB... (kibibytes, mebibytes, gibibytes...)."},
    {0, " "},
    {0, "Display version information:"},
    {1, "krclient -v"},
    {0, " "},
    {0, "Display this help:"},
    {1, "krclient -h"},
};

void doHelp() {
  doKrClientVersion();
  // The loop takes its length from the array, so entries can be added or removed without a count
  // or an end marker to keep in step.
  for (const HelpLine& line : helpLines) {
    // The empty string padded to the given width makes the indent: level 2 gives 8 blanks, level 0
    // none. The text is passed as an argument and not as the format, so a percent sign in it, as
    // in "below 100%", is printed as it stands.
    printOut(COLOUR_NORMAL, "%*s%s\n", 4 * line.level, "", line.text);
  }
}
