import { describe, expect, it } from "vitest";
import type { UserInfoResult } from "../bridge/types";
import { planCard } from "./plan-card";

const user = (over: Partial<UserInfoResult>): UserInfoResult => ({
  userName: "a@b.c", userType: 2, isExpired: false, daysRemaining: null, expiryDateText: null, ...over,
});

describe("plan card", () => {
  it.each([
    ["premium with days and a date", { userType: 2, daysRemaining: 12, expiryDateText: "1 Jan 2030" },
      { title: "Premium plan", expired: false, detail: { caption: "Time left", days: "12 days", date: "Until 1 Jan 2030" }, button: null }],
    ["free without days or date", { userType: 3 }, { title: "Free plan", expired: false, detail: null, button: "Upgrade" }],
    ["expired with a date", { isExpired: true, expiryDateText: "1 Jan 2020", daysRemaining: 0 },
      { title: "Premium plan", expired: true, detail: { caption: "Ended on", days: null, date: "1 Jan 2020" }, button: "Renew plan" }],
    ["expired without a date", { isExpired: true, daysRemaining: 0 }, { title: "Premium plan", expired: true, detail: null, button: "Renew plan" }],
    ["one day", { daysRemaining: 1 }, { title: "Premium plan", expired: false, detail: { caption: "Time left", days: "1 day", date: null }, button: null }],
    ["zero days", { daysRemaining: 0, userType: 1 }, { title: "Card plan", expired: false, detail: { caption: "Time left", days: "0 days", date: null }, button: null }],
    ["no days, a date", { expiryDateText: "1 Jan 2030", userType: 0 }, { title: "Unknown plan", expired: false, detail: { caption: "Expires", days: null, date: "1 Jan 2030" }, button: null }],
    ["an empty date counts as none", { expiryDateText: "" }, { title: "Premium plan", expired: false, detail: null, button: null }],
  ])("%s", (_name, over, expected) => expect(planCard(user(over))).toEqual(expected));
});
