// The rules by which the configuration endpoint accepts a new web setting, and the updates that
// store a value once it passes them; the endpoint's module (handleConfig) implements them.
#pragma once

#define CONFIG_TEXT_MAX_LEN 32
#define COLOUR_DIGITS 6

int isValueLenOk(const char* text, int maxLength);
int isNumericOk(const char* text, int min, int max);
int isColourOk(const char* text);
int isFilterNameOk(const char* name);
int noDodgyChars(const char* text);

int updateWebServerName(const char* value);
int updateRssHostName(const char* value);
int updateMonitorInterval(const char* value);
int updateHistoryInterval(const char* value);
int updateSummaryInterval(const char* value);
int updateAlertsInterval(const char* value);
int updateRssFreq(const char* value);
int updateRssItems(const char* value);
int updateColour(const char* key, const char* value);
// A zone name of the zoneinfo database, or empty for the system's zone.
int updateTimeZone(const char* value);
// web.unit_base: 1000 or 1024.
int updateUnitBase(const char* value);
// Applies the rule of the parameter's key; 1 when it passed and was stored, also for "_".
int updateConfigValue(const char* name, const char* value);
