// What the plan card shows for an account's subscription.

import type { UserInfoResult } from "../bridge/types";
import { planOf } from "../plans/plans";

export interface PlanCardModel {
  title: string;
  expired: boolean;
  /** The second part of the box, or null when there is nothing to say. */
  detail: { caption: string; days: string | null; date: string | null } | null;
  button: "Renew plan" | "Upgrade" | null;
}

const dayCount = (n: number) => (n === 1 ? "1 day" : `${n} days`);

export function planCard(user: UserInfoResult): PlanCardModel {
  const expired = user.isExpired;
  const date = typeof user.expiryDateText === "string" && user.expiryDateText !== "" ? user.expiryDateText : null;
  const days = user.daysRemaining;
  let detail: PlanCardModel["detail"] = null;
  if (expired) {
    if (date !== null) detail = { caption: "Ended on", days: null, date };
  } else if (date !== null || days !== null) {
    detail = {
      caption: days !== null ? "Time left" : "Expires",
      days: days !== null ? dayCount(days) : null,
      date: date === null ? null : days !== null ? `Until ${date}` : date,
    };
  }
  const plan = planOf(user.userType);
  return {
    title: `${plan.name} plan`,
    expired,
    detail,
    button: expired ? "Renew plan" : plan.free ? "Upgrade" : null,
  };
}
