// A program that makes localized errors but never looks a text up still reads them in
// English. This file must not call anything of core/i18n.h.
#include <gtest/gtest.h>

#include "core/error.h"

namespace mirvel {
namespace {

TEST(LocalizedErrorLink, TextIsEnglishWithoutATextLookup) {
  EXPECT_EQ(Error::localized("err.project_gone").text(), "That project no longer exists.");
  EXPECT_EQ(
      Error::context("rename failed", Error::localized("err.project.name_taken", {{"name", "Ώρα"}}))
          .chain_text(),
      "rename failed: A project named \"Ώρα\" already exists.");
}

}  // namespace
}  // namespace mirvel
