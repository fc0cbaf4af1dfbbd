// The views of the page shell: exactly one of them fills the window.

export const VIEWS = [
  "loading",
  "welcome",
  "login",
  "signup",
  "otp",
  "forgot-password",
  "reset-password",
  "dashboard",
  "servers",
] as const;

export type View = (typeof VIEWS)[number];

export const INITIAL_VIEW: View = "loading";
