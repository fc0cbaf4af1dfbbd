// Fixture page: shows the brand mark and one line of text in the page font.
const root = document.getElementById("root");
const img = document.createElement("img");
img.src = "/assets/brand-FIXT0001.png";
img.alt = "";
const text = document.createElement("p");
text.textContent = "Velk fixture page";
root.append(img, text);
