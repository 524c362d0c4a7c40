// The per-application counter's names of cgroups.
#include <gtest/gtest.h>

#include <utility>

#include "capture/src/appCounter.h"
#include "shared/src/common.h"

// Readable names of cgroup paths: the unit or scope without the systemd decorations; a path that
// names no unit has none (the capture then names it by its first process's command).
TEST(AppNameTest, UnitsAndScopesReadWithoutTheirDecorations) {
  const std::pair<const char*, const char*> cases[] = {
      {"/system.slice/nginx.service", "nginx"},
      {"/system.slice/getty@tty1.service", "getty"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-4242.scope",
       "firefox"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.mozilla.firefox-12.scope",
       "firefox"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-my\\x2dtool@7f2a.service",
       "my-tool"},
      {"/machine.slice/libpod-3f1c.scope", "libpod-3f1c"},
      {"/system.slice", "system"},
      {"/kvwho42a", nullptr},
      {"/lxc/box", nullptr},
  };
  for (const auto& [path, name] : cases) {
    OwnedText got(appNameOfUnit(path));
    EXPECT_STREQ(name, got.get()) << path;
  }
}
