// The database's tables and indexes in one list: scripts/schema.sql, which makes a new database
// and holds the tables the programs make on first use; the build hands its statements here.
#pragma once

// The statement (without its semicolon) that makes the table or index of that name, or null
// when the schema has none of that name.
const char* schemaStatement(const char* name);
