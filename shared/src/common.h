// Small text helpers: strict number parsing, byte amounts, local dates and times, hex, trimming,
// replacing and joining texts. New texts are heap copies that the caller frees with free().
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#define KAVRIN_VERSION "0.8.0"
#define KAVRIN_PRODUCT "Kavrin OS"

// Decimal numbers, the whole text: the default for any other text or a value beyond the type.
long long strToLongLong(const char* text, long long defaultValue);
long strToLong(const char* text, long defaultValue);
int strToInt(const char* text, int defaultValue);
uint64_t strToBwInt(const char* text, uint64_t defaultValue);

// In steps of 1024 (use1024, units KiB, MiB...) or of 1000 (kB, MB...). The longest text
// formatAmount writes is 17 characters; give it at least 18 bytes.
int formatAmount(uint64_t amount, int use1024, int abbreviate, char* buffer);
void toTime(char* buffer, long long ts);  // "%02d:%02d:%02d", at least 9 bytes
void toDate(char* buffer, long long ts);  // "%04d-%02d-%02d", at least 11 bytes
void makeHexString(char* buffer, const unsigned char* bytes, int length);
char* trim(char* text);
char* replace(const char* text, const char* target, const char* replacement);
// Joins every text up to the first null argument.
char* strAppend(const char* first, ...);

// "(null)" for a null text, so %s never meets a null pointer.
inline const char* nullText(const char* text) { return text ? text : "(null)"; }

// printf into a std::string, appending; checked by the compiler like printf.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A heap copy of the text (null for null), freed with free().
char* copyText(const char* text);

// Frees what malloc made: the heap texts above (or getConfigText's) and the plain records and
// arrays that other modules hand their callers to free().
struct HeapFreer {
  void operator()(void* block) const { free(block); }
};
using OwnedText = std::unique_ptr<char, HeapFreer>;

// What every chain of records linked by next shares. appendToChain walks to the end (a null
// *list starts the chain); freeChain frees each record after freeFields has freed what it holds,
// having read next first.
template <typename T>
void appendToChain(T** list, T* record) {
  T** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = record;
}

template <typename T, typename FreeFields>
void freeChain(T* list, FreeFields freeFields) {
  while (list) {
    T* next = list->next;
    freeFields(list);
    free(list);
    list = next;
  }
}

template <typename T>
void freeChain(T* list) {
  freeChain(list, [](T*) {});
}

// Hands a record to its module's own free operation, so one owner type serves every module:
// std::unique_ptr<Data, FreeWith<freeData>> frees a whole Data chain.
template <auto freeFn>
struct FreeWith {
  template <typename T>
  void operator()(T* record) const {
    freeFn(record);
  }
};
