# Installs VKSPruefer 2.0.0.0: this sample product has no files, only the record through which the
# VKS Update Service sees it installed (a real product's installer writes the same).
echo "VKSPruefer 2.0.0.0: installing"
vksreg=$(command -v vksreg || echo /opt/Veskaro/VKSUpdateService/vksreg)
key='SOFTWARE\Veskaro\VKSUpdateService\InstalledPrograms\VKSPruefer'
"$vksreg" set "$key" OsteroName --string VKSPruefer &&
  "$vksreg" set "$key" DisplayName --string 'VKS Prüfer' &&
  "$vksreg" set "$key" InstallLocation --string /opt/Veskaro/VKSPruefer/ &&
  "$vksreg" set "$key" InstallVersion --string 2.0.0.0 &&
  "$vksreg" set "$key" IsDevVersion --dword 0
